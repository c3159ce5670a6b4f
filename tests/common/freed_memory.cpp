/*
 * Puts global new and delete over malloc and free so that a block can be searched just before it
 * is freed. The watch object holds nothing itself: its constructor fills the static text and
 * clears the counters, then raises the flag that look_through tests, and its destructor lowers it.
 * Each delete here calls look_through before free, while the block may still be read.
 */
#include "freed_memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Fixed storage: the watch itself must not allocate.
char watched[256];
std::size_t watched_size = 0;
std::atomic<bool> watching{false};
std::atomic<std::size_t> blocks_found{0};
std::atomic<std::size_t> blocks_freed{0};

void look_through(void* block) {
    if (block == nullptr || !watching.load()) return;
    blocks_freed.fetch_add(1);
    // The usable size can exceed the size asked for, so bytes in the slack count too. A block adds
    // at most one.
    if (::memmem(block, ::malloc_usable_size(block), watched, watched_size) != nullptr) blocks_found.fetch_add(1);
}

void* allocate(std::size_t size) {
    // malloc(0) may return null, which would look like a failure here.
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

}  // namespace

freed_memory_watch::freed_memory_watch(std::string_view text) {
    watched_size = text.size() < sizeof watched ? text.size() : sizeof watched;
    std::memcpy(watched, text.data(), watched_size);
    blocks_found = 0;
    blocks_freed = 0;
    // Raised last, so a delete that sees it finds the text and counters ready.
    watching = true;
}

freed_memory_watch::~freed_memory_watch() {
    watching = false;
}

std::size_t freed_memory_watch::found() const {
    return blocks_found.load();
}

std::size_t freed_memory_watch::freed() const {
    return blocks_freed.load();
}

void* operator new(std::size_t size) {
    return allocate(size);
}

void* operator new[](std::size_t size) {
    return allocate(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* block, const std::nothrow_t&) noexcept {
    look_through(block);
    std::free(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept {
    look_through(block);
    std::free(block);
}

void operator delete(void* block) noexcept {
    look_through(block);
    std::free(block);
}

void operator delete[](void* block) noexcept {
    look_through(block);
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    look_through(block);
    std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept {
    look_through(block);
    std::free(block);
}
