// Test support: whether memory given back by operator delete still held a
// text. The test programs that include this link freed_memory.cpp, which
// replaces the global operator new and delete (over malloc and free) and,
// while a watch lives, looks through each block given back for the text.
#pragma once

#include <cstddef>
#include <string_view>

// Looks for the text in every block that operator delete gives back while
// the watch lives. One watch at a time, of a text of at most 256 bytes.
class freed_memory_watch {
public:
    explicit freed_memory_watch(std::string_view text);
    ~freed_memory_watch();
    freed_memory_watch(const freed_memory_watch&) = delete;
    freed_memory_watch& operator=(const freed_memory_watch&) = delete;

    // How many blocks given back so far held the whole text.
    std::size_t found() const;
    // How many blocks were given back so far: a watch that saw none shows
    // nothing.
    std::size_t freed() const;
};
