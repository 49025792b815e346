/*
 * Headers keeps every field's name and value back to back in one string, with a record per field
 * giving where the name starts and both lengths, from which field rebuilds the two views. Lookups
 * scan the records in order and compare names with equalFold. Add appends; Set and Del build a new
 * list and move it in, so any view taken earlier is invalid after a change.
 */
#include "operations/request.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "operations/text.h"

namespace tessarind::operations {

Headers::Field Headers::field(std::size_t i) const noexcept {
  const Entry& e = entries_[i];
  const char* at = bytes_.data() + e.at;
  return {std::string_view(at, e.nameSize), std::string_view(at + e.nameSize, e.valueSize)};
}

std::string_view Headers::Get(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto [n, v] = field(i);
    if (equalFold(n, name)) return v;
  }
  // An absent name and an empty value both give an empty view.
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : All()) {
    if (equalFold(n, name)) values.push_back(v);
  }
  return values;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return equalFold(std::string_view(bytes_.data() + e.at, e.nameSize), name);
  });
}

void Headers::Add(std::string_view name, std::string_view value) {
  // A view into these very fields is copied before the buffer may move.
  const auto inside = [&](std::string_view v) {
    // std::less_equal gives a total order even for pointers into unrelated buffers, where the
    // built-in <= is unspecified.
    const std::less_equal<const char*> le;
    return !v.empty() && le(bytes_.data(), v.data()) &&
           le(v.data() + v.size(), bytes_.data() + bytes_.size());
  };
  // The owning copies lie outside the buffer, so the second call goes on to append.
  if (inside(name) || inside(value)) return Add(std::string(name), std::string(value));
  const std::size_t at = bytes_.size();
  // Checked in this order so that no subtraction wraps: the name alone must fit 32 bits, then name
  // plus value, then the new field's end past the current size.
  if (name.size() > UINT32_MAX || value.size() > UINT32_MAX - name.size() ||
      at > UINT32_MAX - name.size() - value.size()) {
    throw std::length_error("header fields of 4 GiB or more");
  }
  entries_.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(name.size()),
                      static_cast<std::uint32_t>(value.size())});
  try {
    bytes_.append(name).append(value);
  } catch (...) {
    // A failed append leaves the list as it was: the record is dropped and any partly appended
    // bytes are cut off.
    entries_.pop_back();
    bytes_.resize(at);
    throw;
  }
}

void Headers::Set(std::string_view name, std::string_view value) {
  std::size_t first = entries_.size();
  std::size_t count = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!equalFold(field(i).first, name)) continue;
    // Example: fields A:1, b:2, a:3 with Set("a", "x") give A:x, b:2.
    if (count++ == 0) first = i;
  }
  if (count == 0) return Add(name, value);
  // Built anew (the value may be a view into the old buffer): Set is for the
  // handful of fields of a response, or once per request.
  Headers out;
  out.entries_.reserve(entries_.size() - count + 1);
  out.bytes_.reserve(bytes_.size() + value.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto [n, v] = field(i);
    if (i == first) {
      out.Add(n, value);
    } else if (!equalFold(n, name)) {
      out.Add(n, v);
    }
  }
  *this = std::move(out);
}

void Headers::Del(std::string_view name) {
  // An absent name costs only a scan, with no rebuild.
  if (!Has(name)) return;
  Headers out;
  for (const auto& [n, v] : All()) {
    if (!equalFold(n, name)) out.Add(n, v);
  }
  *this = std::move(out);
}

void Headers::Compact() {
  bytes_.shrink_to_fit();
  entries_.shrink_to_fit();
}

std::size_t Headers::Memory() const noexcept {
  // A short buffer lives inside the string itself.
  const std::size_t inPlace = std::string().capacity();
  // A capacity within the string's in-object room uses no heap. Beyond it, the buffer counts with
  // one more byte for the terminating null, so a capacity of 100 counts 101.
  return (bytes_.capacity() > inPlace ? bytes_.capacity() + 1 : 0) +
         entries_.capacity() * sizeof(Entry);
}

bool isGet(const Request& r) noexcept { return r.method == "GET" || r.method == "HEAD"; }

}  // namespace tessarind::operations
