// Ownership of components: a component created with an owner is destroyed
// with it, unless it is destroyed first, in which case it leaves its owner.
// Forms, data modules, connections and queries all hang off this.
#pragma once

#include <string>
#include <vector>

namespace kit {

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;
};

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner);
    ~TComponent() override;

    TComponent* Owner() const { return owner_; }
    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent* Components(int i) const { return components_.at(static_cast<size_t>(i)); }

    std::string Name;

protected:
    // Owned components go before the owner's own members are torn down.
    void DestroyComponents();

private:
    TComponent* owner_;
    std::vector<TComponent*> components_;
};

} // namespace kit
