// byte_buffer: the bytes of a stream's buffer. Unlike a std::vector<char>'s,
// the bytes it grows by are left as they are: a fresh page of memory costs
// a fault when it is first touched, and a buffer's pages are touched only
// as bytes are put there.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

class byte_buffer {
public:
    [[nodiscard]] char* data() { return capacity_ == 0 ? nullptr : &bytes_[0]; }
    [[nodiscard]] const char* data() const { return capacity_ == 0 ? nullptr : &bytes_[0]; }
    [[nodiscard]] std::size_t size() const { return size_; }
    char& operator[](std::size_t at) { return bytes_[at]; }
    char operator[](std::size_t at) const { return bytes_[at]; }

    // Keeps the bytes below the new size; the ones above it are undefined.
    void resize(std::size_t size) {
        if (size > capacity_) {
            std::unique_ptr<char[]> grown = std::make_unique_for_overwrite<char[]>(size);
            if (size_ > 0) std::memcpy(&grown[0], data(), size_);
            bytes_ = std::move(grown);
            capacity_ = size;
        }
        size_ = size;
    }

    void assign(std::string_view bytes) {
        size_ = 0;
        resize(bytes.size());
        if (!bytes.empty()) std::memcpy(data(), bytes.data(), bytes.size());
    }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};
