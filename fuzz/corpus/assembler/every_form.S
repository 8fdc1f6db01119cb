; One of every directive and instruction form.
        .section .text.forms, "ax"
        .align  8
        .global entry
        .weak   helper
        .local  inner
entry:
inner:  setzi   r1, 0x4C010
        setzi   r2, helper + 4
        br      r0
        ret     r10
        put     0xA0, r1
        get     r3, 0xA6
        sync    7
        sans    1
        delay   0x7FFFF
        ld32    r4, [r3 + r2 + 16]
        st32    [r2 + 4], r5
        add     r5, r5, r6
        addi    r6, r6, -32768
        mov     r7, r8
        brz     r1, entry
        brnz    r2, helper - 8
        call    r10, inner
        j       0x4C010
        nop
        stop    3
here:   .reloc  here, 3, helper
        .word   entry, 0x43A00000
#ifdef QOR_STACK_TRACE_MILESTONES
        .half   0x1234
#else
        .byte   1, 2, 3
#endif
        .data
        .dword  helper
        .byte   -1
        .section .tbss, "awT", @nobits
        .space  64
        .bss
        .space  16
