#pragma once
// Memory that the program freed but glibc still holds: each thread's arena keeps the pages of
// what was freed in it, so after a burst of work (a stream of copies, a long list answered, a
// picture batch) the process stays as large as its busiest moment. These hand it back.

namespace qf {

// Blocks of 256 KiB and more (pictures, long lists and store texts) come from the system and go
// straight back to it when freed, instead of glibc's sliding threshold, which after one large
// block keeps every later one, and a free top of the heap up to twice its size, in the arenas.
// And the threads share two arenas: with one each (glibc gives up to eight a core), the sharing
// server's many threads each kept pages of their own, and the process grew by 20 MB in its
// first minute of uploads and went on growing. The program calls it first thing, before any
// thread starts; calling it again changes nothing.
void shape_the_heap();

// Hands the free pages of every arena back to the system now. Does nothing under
// AddressSanitizer, whose allocator stands in for glibc's.
void give_back_freed_memory();

// Work that freed much memory has ended, or will end soon: the free pages are handed back once
// no such call has come for a moment, on a thread of its own, so a stream of work hands them
// back once, after it, and every few seconds while it goes on without a pause. Cheap enough to
// call for every piece of the stream.
void give_back_freed_memory_soon();

}  // namespace qf
