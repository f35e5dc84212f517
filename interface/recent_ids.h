// The session's lists of task and pulse ids: appended to once per reply for the
// life of the process, so each keeps only its newest entries, bounded in count
// and in bytes. Lookups go through the session's hash indexes, which stay whole.
#ifndef VELTOR_RECENT_IDS_H
#define VELTOR_RECENT_IDS_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

class recent_ids {
public:
    static constexpr std::size_t kMaxEntries = 10000;
    static constexpr std::size_t kMaxBytes = 1u << 20;

    void emplace_back(std::string id) {
        bytes_ += cost(id);
        items_.push_back(std::move(id));
        // Trimmed in batches (down to the bounds from twice the bounds), so that
        // appending stays cheap on average.
        if (items_.size() > 2 * kMaxEntries || bytes_ > 2 * kMaxBytes) trim();
    }
    bool empty() const { return items_.empty(); }
    const std::string& back() const { return items_.back(); }
    const std::vector<std::string>& items() const { return items_; }

private:
    static std::size_t cost(const std::string& id) { return sizeof(std::string) + id.size(); }

    void trim() {
        std::size_t drop = 0;
        // The newest entry always stays, whatever its size.
        while (drop + 1 < items_.size() && (items_.size() - drop > kMaxEntries || bytes_ > kMaxBytes)) {
            bytes_ -= cost(items_[drop]);
            ++drop;
        }
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(drop));
        // Give the memory of a burst of huge ids back.
        if (items_.capacity() > 4 * kMaxEntries) items_.shrink_to_fit();
    }

    std::vector<std::string> items_;
    std::size_t bytes_ = 0;
};

#endif
