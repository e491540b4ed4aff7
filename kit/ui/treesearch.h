// Finding nodes of a tree by text: what each node shows, and a second text
// of the owner's choosing (a code, say), both case-insensitively in the
// Unicode sense (textfold.h), in the whole tree, collapsed or not.
//
// No index: a search reads every node's texts once, in the tree's overall
// order, and keeps the positions of those that match, so that the next and
// the previous hit, and which of how many a hit is, are look-ups. A longer
// text that contains the one before is looked for among the earlier hits
// only, as when a person types on. The owner calls Invalidate when the tree
// changes; the next question searches again.
#pragma once

#include "kit/ui/textfold.h"
#include "kit/ui/treenodes.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

class TTreeSearch {
public:
    // key gives a node's second text (empty for none); it may be empty.
    using TKey = std::function<std::string_view(TTreeNode)>;
    TTreeSearch(const TTreeNodes& nodes, TKey key);

    // What is looked for; blank text finds nothing. Returns the number of hits.
    int SetText(const QString& text);
    QString Text() const { return text_; }
    int Count();

    struct THit {
        int Position; // in the tree's overall order (TTreeNodes::Item)
        int Ordinal;  // 0 for the first hit in that order
        bool Wrapped; // went past the end (or the start) to get there
    };
    // The first hit after position (-1: the first of all), else, wrapping,
    // the first of all.
    std::optional<THit> After(int position);
    // The last hit before position (Count of the tree's nodes, or more: the
    // last of all), else, wrapping, the last of all.
    std::optional<THit> Before(int position);

    void Invalidate() { valid_ = false; }

private:
    bool Matches(TTreeNode node);
    void Search();

    const TTreeNodes& nodes_;
    TKey key_;
    TCaseFolder folder_;
    QString text_;
    std::string needle_;   // folded
    std::string searched_; // the folded needle hits_ are for
    std::vector<uint32_t> hits_;
    bool valid_ = false;
    std::string scratch_;
};

} // namespace kit
