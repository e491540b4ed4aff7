/*
 * Finds the tree nodes whose shown text or key contains the search text and steps through them
 * from a given position. SetText folds the needle, Search brings hits_ up to date when needed, and
 * After and Before look in it. hits_ holds positions of the overall order, ascending, which the
 * binary searches need.
 */
#include "kit/ui/treesearch.h"

#include <algorithm>

namespace kit {

TTreeSearch::TTreeSearch(const TTreeNodes& nodes, TKey key) : nodes_(nodes), key_(std::move(key)) {}

int TTreeSearch::SetText(const QString& text)
{
    text_ = text;
    // Trimming only tests for blank input; a needle that is not blank keeps its outer spaces.
    needle_ = text.trimmed().isEmpty() ? std::string() : folder_.Folded(text.toStdString());
    return Count();
}

int TTreeSearch::Count()
{
    Search();
    return static_cast<int>(hits_.size());
}

bool TTreeSearch::Matches(TTreeNode node)
{
    if (const QString* label = nodes_.EditedLabel(node)) {
        if (FoldedContains(folder_, label->toStdString(), needle_, scratch_))
            return true;
    } else if (FoldedContains(folder_, node.Text(), needle_, scratch_))
        return true;
    return key_ && FoldedContains(folder_, key_(node), needle_, scratch_);
}

void TTreeSearch::Search()
{
    if (valid_ && searched_ == needle_)
        return;
    if (needle_.empty()) {
        hits_.clear();
    } else if (valid_ && !searched_.empty() && needle_.find(searched_) != std::string::npos) {
        // Whatever holds the longer text holds the shorter one.
        std::erase_if(hits_, [this](uint32_t p) { return !Matches(nodes_.Item(static_cast<int>(p))); });
    } else {
        hits_.clear();
        const int count = nodes_.Count();
        for (int i = 0; i < count; ++i)
            if (Matches(nodes_.Item(i)))
                hits_.push_back(static_cast<uint32_t>(i));
    }
    searched_ = needle_;
    valid_ = true;
}

// Both give nothing when nothing matches.
std::optional<TTreeSearch::THit> TTreeSearch::After(int position)
{
    Search();
    if (hits_.empty())
        return std::nullopt;
    // With hits 2, 5 and 9, After(5) gives 9 at place 2; After(9) finds no later one and gives 2
    // at place 0, marked true for going round.
    const auto it =
        position < 0 ? hits_.begin() : std::upper_bound(hits_.begin(), hits_.end(), static_cast<uint32_t>(position));
    if (it == hits_.end())
        return THit{static_cast<int>(hits_.front()), 0, true};
    return THit{static_cast<int>(*it), static_cast<int>(it - hits_.begin()), false};
}

std::optional<TTreeSearch::THit> TTreeSearch::Before(int position)
{
    Search();
    if (hits_.empty())
        return std::nullopt;
    const auto it =
        position <= 0 ? hits_.begin() : std::lower_bound(hits_.begin(), hits_.end(), static_cast<uint32_t>(position));
    // With the same hits, Before(5) gives 2 at place 0, and Before(2) goes round to 9 at place 2.
    if (it == hits_.begin())
        return THit{static_cast<int>(hits_.back()), static_cast<int>(hits_.size()) - 1, true};
    return THit{static_cast<int>(*(it - 1)), static_cast<int>(it - hits_.begin()) - 1, false};
}

} // namespace kit
