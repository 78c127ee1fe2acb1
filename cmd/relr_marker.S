/* The C library's loader applies a packed table of relative relocations
 * (DT_RELR) only in a program that asks for its GLIBC_ABI_DT_RELR version,
 * so that an older loader refuses the program instead of leaving its
 * pointers unrelocated. The linker here packs the table but does not add
 * that version need: this reference adds it. It relocates nothing (a
 * relocation of type NONE), and the section is kept by --gc-sections. */
#if defined(__x86_64__)
    .section .rodata.wispen_relr_version,"aR",@progbits
    .reloc ., R_X86_64_NONE, GLIBC_ABI_DT_RELR
    .byte 0
#endif
    .section .note.GNU-stack,"",@progbits
