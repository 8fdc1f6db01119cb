; The add kernel: the sum, modulo 2^32, of two input words.
        .section .text.add_u32, "ax"
        .align  4
        .global qor_stack_add_u32
qor_stack_add_u32:                      ; r2 output, r3 input 0, r4 input 1; link r10
        ld32    r5, [r3]                ; 0x0135F000
        ld32    r6, [r4]                ; 0x0146F000
        add     r5, r5, r6              ; 0x20556000  (mod 2^32)
        st32    [r2], r5                ; 0x0225F000
        br      r10                     ; 0x43A00000
