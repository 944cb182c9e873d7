#include "http/body_budget.hpp"

namespace zanto::http {

BodyBudget::Verdict BodyBudget::grow(Share& s, size_t bytes) {
  size_t more = bytes - s.held_;
  std::lock_guard lk(mu_);
  if (more > total_ - held_) return Verdict::Full;
  size_t& mine = owners_[s.owner_];
  if (more > perOwner_ - mine) {
    if (mine == 0) owners_.erase(s.owner_);
    return Verdict::OwnerFull;
  }
  mine += more;
  held_ += more;
  s.held_ = bytes;
  return Verdict::Granted;
}

void BodyBudget::Share::release() {
  if (held_ == 0) return;
  std::lock_guard lk(budget_->mu_);
  budget_->held_ -= held_;
  auto it = budget_->owners_.find(owner_);
  if (it != budget_->owners_.end() && (it->second -= held_) == 0) budget_->owners_.erase(it);
  held_ = 0;
}

size_t BodyBudget::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

size_t BodyBudget::heldBy(const std::string& owner) const {
  std::lock_guard lk(mu_);
  auto it = owners_.find(owner);
  return it == owners_.end() ? 0 : it->second;
}

}  // namespace zanto::http
