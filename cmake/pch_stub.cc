// Compiled only so that its target builds the shared precompiled header (see
// cmake/wispen.cmake); it defines nothing.

// It also loads that header, as every unit that reuses it does: a header that
// leaves __OPTIMIZE__ behind in a unit compiled without optimisation (where
// __NO_INLINE__ is defined) would make system headers pick their optimised
// forms, which do not compile at -O0 (see wispen_pch_options).
#if defined(__OPTIMIZE__) && defined(__NO_INLINE__)
#error "the precompiled header defines __OPTIMIZE__ in a unit compiled without optimisation"
#endif
