-- wrk script: POSTs a mix of requests, each a path and an image file sent as
-- the raw request body, taken in turn from a list file of lines
-- "<path and query> <file> <content type>" (blank lines and lines starting
-- with "#" are skipped). Each thread starts at a different line. At the end
-- it reports the responses by status.
--   wrk -s bench/post_mix.lua http://127.0.0.1:8088 -- mix.txt

local threads = {}
local counter = 0

local function readAll(path)
  local file, err = io.open(path, "rb")
  if not file then
    error("post_mix: cannot open " .. tostring(path) .. ": " .. tostring(err))
  end
  local bytes = file:read("*a")
  file:close()
  return bytes
end

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

function init(args)
  local list = args[1]
  if not list then
    error("post_mix: name the list file as the script argument")
  end
  requests = {}
  local bodies = {}
  for line in io.lines(list) do
    local path, file, ctype = line:match("^(%S+)%s+(%S+)%s+(%S+)")
    if path and path:sub(1, 1) ~= "#" then
      bodies[file] = bodies[file] or readAll(file)
      table.insert(requests, wrk.format("POST", path, {["Content-Type"] = ctype}, bodies[file]))
    end
  end
  if #requests == 0 then
    error("post_mix: no request in " .. list)
  end
  next_request = (id or 0) % #requests
  statuses = {}
end

function request()
  next_request = next_request % #requests + 1
  return requests[next_request]
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end

function done(summary, latency, requests)
  local byStatus = {}
  for _, thread in ipairs(threads) do
    for status, count in pairs(thread:get("statuses") or {}) do
      byStatus[status] = (byStatus[status] or 0) + count
    end
  end
  local parts = {}
  for status, count in pairs(byStatus) do
    table.insert(parts, status .. ": " .. count)
  end
  table.sort(parts)
  io.write("post_mix: responses by status: " .. table.concat(parts, ", ") .. "\n")
end
