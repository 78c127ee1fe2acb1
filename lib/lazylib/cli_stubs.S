/* Entry points of `wispen` for the functions of cli_symbols.def. Each is a
 * jump through a slot that first holds the symbol's binder: the binder saves
 * the argument registers, asks wispen_lazy_bind (cli_stubs.cc) for the
 * library's function, which loads the library on the first call of any of
 * its functions and stores the function in the slot, restores the registers
 * and jumps to it. Later calls jump straight through the slot. Nothing here
 * depends on a function's signature, so C functions and C++ members alike
 * forward unchanged: the registers, the stack and the return are the
 * caller's own. */
#if defined(__x86_64__)
    .text
    .p2align 4
    .type wispen_lazy_common, @function
/* %r11 holds the address of the symbol's slot record. */
wispen_lazy_common:
    pushq %rbp
    movq %rsp, %rbp
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %r8
    pushq %r9
    pushq %rax
    subq $136, %rsp
    movdqu %xmm0, 0(%rsp)
    movdqu %xmm1, 16(%rsp)
    movdqu %xmm2, 32(%rsp)
    movdqu %xmm3, 48(%rsp)
    movdqu %xmm4, 64(%rsp)
    movdqu %xmm5, 80(%rsp)
    movdqu %xmm6, 96(%rsp)
    movdqu %xmm7, 112(%rsp)
    movq %r11, %rdi
    call wispen_lazy_bind
    movq %rax, %r11
    movdqu 0(%rsp), %xmm0
    movdqu 16(%rsp), %xmm1
    movdqu 32(%rsp), %xmm2
    movdqu 48(%rsp), %xmm3
    movdqu 64(%rsp), %xmm4
    movdqu 80(%rsp), %xmm5
    movdqu 96(%rsp), %xmm6
    movdqu 112(%rsp), %xmm7
    addq $136, %rsp
    popq %rax
    popq %r9
    popq %r8
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    popq %rbp
    jmp *%r11
    .size wispen_lazy_common, .-wispen_lazy_common

/* The slot record: the function (the binder until bound), its name, the
 * index of its library. */
#define WISPEN_LAZY(lib, sym)                 \
    .pushsection .data;                       \
    .p2align 3;                               \
    sym##_wispen_slot:                        \
    .quad sym##_wispen_bind;                  \
    .quad sym##_wispen_name;                  \
    .quad lib;                                \
    .popsection;                              \
    .pushsection .rodata.str1.1, "aMS", @progbits, 1; \
    sym##_wispen_name: .asciz #sym;           \
    .popsection;                              \
    .globl sym;                               \
    .type sym, @function;                     \
sym:                                          \
    jmp *sym##_wispen_slot(%rip);             \
sym##_wispen_bind:                            \
    leaq sym##_wispen_slot(%rip), %r11;       \
    jmp wispen_lazy_common;                   \
    .size sym, .-sym;

#include "lib/lazylib/cli_symbols.def"

#else
#error "the lazily bound entry points are written for x86-64"
#endif
    .section .note.GNU-stack, "", @progbits
