#include "service/workers/crash_quarantine.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace tessarind::service {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Each field with its length in front, so that no two jobs read alike.
void addField(EVP_MD_CTX* ctx, std::string_view field) {
  const std::uint64_t size = field.size();
  EVP_DigestUpdate(ctx, &size, sizeof size);
  EVP_DigestUpdate(ctx, field.data(), field.size());
}

}  // namespace

JobDigest digestOf(const worker::ImageJob& job, std::string_view bytes) {
  JobDigest digest{};
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  // SHA-256 over memory cannot fail once the context exists; without one
  // the digest stays zero, which at worst holds back jobs that failed no
  // worker for the term.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return digest;
  addField(ctx.get(), job.operation);
  addField(ctx.get(), job.query);
  // Accept chooses the work only for an "auto" type.
  addField(ctx.get(),
           job.query.find("auto") == std::string::npos ? std::string_view() : job.accept);
  // The overlays, the route's and each step's: none, fetched (its bytes)
  // or failed (its message).
  const auto addOverlay = [&](const operations::FetchedOverlay& overlay) {
    if (!overlay) {
      addField(ctx.get(), "none");
    } else if (*overlay) {
      addField(ctx.get(), "image");
      addField(ctx.get(), **overlay);
    } else {
      addField(ctx.get(), "failed");
      addField(ctx.get(), overlay->error().message());
    }
  };
  addOverlay(job.overlays.route);
  const std::uint64_t steps = job.overlays.steps.size();
  EVP_DigestUpdate(ctx.get(), &steps, sizeof steps);
  for (const auto& step : job.overlays.steps) addOverlay(step);
  addField(ctx.get(), bytes);
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  return digest;
}

void CrashQuarantine::expire(Clock::time_point now) {
  while (!entries_.empty() && entries_.front().until <= now) entries_.pop_front();
}

bool CrashQuarantine::empty(Clock::time_point now) {
  expire(now);
  return entries_.empty();
}

bool CrashQuarantine::holds(const JobDigest& digest, Clock::time_point now) {
  expire(now);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.digest == digest; });
}

void CrashQuarantine::add(const JobDigest& digest, Clock::time_point now) {
  expire(now);
  std::erase_if(entries_, [&](const Entry& e) { return e.digest == digest; });
  if (capacity_ == 0) return;
  while (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back({digest, now + term_});
}

}  // namespace tessarind::service
