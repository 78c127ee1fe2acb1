// Compiled only so that its target builds the shared precompiled header (see
// cmake/wispen.cmake); it defines nothing.
