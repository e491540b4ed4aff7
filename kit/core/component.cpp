#include "kit/core/component.h"

#include <algorithm>

namespace kit {

TComponent::TComponent(TComponent* owner) : owner_(owner)
{
    if (owner_)
        owner_->components_.push_back(this);
}

TComponent::~TComponent()
{
    DestroyComponents();
    if (owner_) {
        auto& list = owner_->components_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
}

void TComponent::DestroyComponents()
{
    // Newest first, as each one removes itself from the list.
    while (!components_.empty())
        delete components_.back();
}

} // namespace kit
