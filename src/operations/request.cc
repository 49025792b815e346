#include "operations/request.h"

#include <algorithm>

namespace tessarind::operations {
namespace {

bool equalFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalFold(n, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : fields_) {
    if (equalFold(n, name)) values.emplace_back(v);
  }
  return values;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  // The first field of that name keeps its place and takes the value.
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); }),
                fields_.end());
}

bool isGet(const Request& r) noexcept { return r.method == "GET" || r.method == "HEAD"; }

void runImageWork(const Request& r, const std::function<void()>& work) {
  if (r.runImageWork) {
    r.runImageWork(work);
  } else {
    work();
  }
}

}  // namespace tessarind::operations
