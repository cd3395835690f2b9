#include "relay/pending_bytes.h"

#include <new>

bool PendingBytes::Append(const unsigned char* bytes, std::size_t length) {
    try {
        data_.insert(data_.end(), bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void PendingBytes::Consume(std::size_t length) {
    begin_ += length;
    if (begin_ >= data_.size()) Release();
}

void PendingBytes::Release() {
    std::vector<unsigned char>().swap(data_);
    begin_ = 0;
}
