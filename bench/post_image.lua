-- wrk script: POSTs an image file as the raw request body (Content-Type
-- image/jpeg) and, at the end, reports the responses outside 2xx by status.
-- The file comes from the script argument or from POST_IMAGE:
--   wrk -s bench/post_image.lua URL -- image.jpg
--   POST_IMAGE=image.jpg wrk -s bench/post_image.lua URL
-- The last line it prints reads "post_image: non-2xx responses: N" followed
-- by the counts per status in parentheses when N is not 0.

local threads = {}

local function readAll(path)
  local file, err = io.open(path, "rb")
  if not file then
    error("post_image: cannot open " .. tostring(path) .. ": " .. tostring(err))
  end
  local bytes = file:read("*a")
  file:close()
  return bytes
end

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  local path = args[1] or os.getenv("POST_IMAGE")
  if not path or path == "" then
    error("post_image: name the image file as the script argument or in POST_IMAGE")
  end
  wrk.method = "POST"
  wrk.body = readAll(path)
  wrk.headers["Content-Type"] = "image/jpeg"
  -- Per-thread counts of the statuses outside 2xx, read back in done().
  other = 0
  statuses = {}
end

function response(status, headers, body)
  if status < 200 or status > 299 then
    other = other + 1
    statuses[status] = (statuses[status] or 0) + 1
  end
end

function done(summary, latency, requests)
  local total, byStatus = 0, {}
  for _, thread in ipairs(threads) do
    total = total + (thread:get("other") or 0)
    for status, count in pairs(thread:get("statuses") or {}) do
      byStatus[status] = (byStatus[status] or 0) + count
    end
  end
  local parts = {}
  for status, count in pairs(byStatus) do
    table.insert(parts, status .. ": " .. count)
  end
  table.sort(parts)
  local detail = #parts > 0 and (" (" .. table.concat(parts, ", ") .. ")") or ""
  io.write("post_image: non-2xx responses: " .. total .. detail .. "\n")
end
