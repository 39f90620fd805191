// What the library's shared build exports: every public name is marked
// SUBPROCESS_API, and everything else stays inside the library (hidden
// visibility on ELF and Mach-O; on Windows, exported from the DLL and
// imported by its users). A static build marks nothing.
#ifndef SUBPROCESS_EXPORT_HPP
#define SUBPROCESS_EXPORT_HPP

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(SUBPROCESS_SHARED) && defined(SUBPROCESS_BUILDING)
#define SUBPROCESS_API __declspec(dllexport)
#elif defined(SUBPROCESS_SHARED)
#define SUBPROCESS_API __declspec(dllimport)
#else
#define SUBPROCESS_API
#endif
#elif defined(__GNUC__)
#define SUBPROCESS_API __attribute__((visibility("default")))
#else
#define SUBPROCESS_API
#endif

#endif  // SUBPROCESS_EXPORT_HPP
