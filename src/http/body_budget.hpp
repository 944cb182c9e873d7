#pragma once
// Memory held by request bodies while they are read: a bound for all of them
// together and one for the bodies of one caller, so that slow or large bodies
// (with or without a credential) cannot take the process's memory.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zanto::http {

class BodyBudget {
 public:
  BodyBudget(size_t total, size_t perOwner) : total_(total), perOwner_(perOwner) {}

  enum class Verdict { Granted, Full, OwnerFull };

  // One body's hold on the budget; given back when it goes.
  class Share {
   public:
    Share(BodyBudget& b, std::string owner) : budget_(&b), owner_(std::move(owner)) {}
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }
    // Raises the hold to `bytes` (no-op when it holds that much already).
    Verdict grow(size_t bytes) {
      return bytes <= held_ ? Verdict::Granted : budget_->grow(*this, bytes);
    }
    void release();
    size_t held() const { return held_; }

   private:
    friend class BodyBudget;
    BodyBudget* budget_;
    std::string owner_;
    size_t held_ = 0;
  };

  size_t held() const;
  size_t heldBy(const std::string& owner) const;

 private:
  Verdict grow(Share& s, size_t bytes);

  const size_t total_, perOwner_;
  mutable std::mutex mu_;
  size_t held_ = 0;
  std::unordered_map<std::string, size_t> owners_;
};

}  // namespace zanto::http
