#include "relay/io/pending_bytes.h"

#include <new>

bool PendingBytes::Append(const unsigned char* bytes, std::size_t length) {
    if (length == 0) return true;
    const std::size_t size = data_.size();
    try {
        data_.insert(data_.end(), bytes, bytes + length);
        ends_.push_back(data_.size());
    } catch (const std::bad_alloc&) {
        data_.resize(size);
        return false;
    }
    return true;
}

void PendingBytes::Consume(std::size_t length) {
    begin_ += length;
    if (begin_ >= data_.size()) {
        Release();
        return;
    }
    while (ends_[firstEnd_] <= begin_) ++firstEnd_;
}

void PendingBytes::Release() {
    std::vector<unsigned char>().swap(data_);
    std::vector<std::size_t>().swap(ends_);
    begin_ = 0;
    firstEnd_ = 0;
}
