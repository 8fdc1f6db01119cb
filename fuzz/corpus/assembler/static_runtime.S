; The static tile runtime: entry, worker barrier, word copy, repeat routine
; and completion. Linked first at 0x4C010 on every tile, so its entry code
; opens the first kept section. The packager patches the immediates of the
; three labelled setzi words per tile.
;
; Registers: r0 branch targets; r1 scratch; r12 exchange-step counter,
; r13 worker sync base (logical tile x 8), r14 completion word address;
; r15 reads as zero.
        .section .text, "ax"
        .align  4
        .global qor_stack_static_start
        .global qor_stack_static_worker_barrier
        .global qor_stack_static_copy_u32
        .global qor_stack_static_repeat_call
        .global qor_stack_static_complete
        .local  qor_stack_static_completion_address
        .local  qor_stack_static_worker_sync_base
        .local  qor_stack_static_program_address

qor_stack_static_start:                 ; first bytes of the first kept section = 0x4C010
qor_stack_static_completion_address:
        setzi   r14, 0                  ; patched: completion word address
qor_stack_static_worker_sync_base:
        setzi   r13, 0                  ; patched: logical tile x 8
        setzi   r12, 0                  ; exchange-step counter
#ifdef QOR_STACK_TRACE_MILESTONES
        addi    r1, r13, 1              ; milestone "entered" = logical x 8 + 1
        st32    [r14 + 4], r1
#endif
qor_stack_static_program_address:
        setzi   r0, 0                   ; patched: control program address
        br      r0

qor_stack_static_worker_barrier:        ; link r7; no worker ever runs, so nothing to wait for
        addi    r12, r12, 1
#ifdef QOR_STACK_TRACE_MILESTONES
        setzi   r1, 0x10000
        add     r1, r1, r12             ; milestone = 0x10000 + exchange step number
        st32    [r14 + 4], r1
#endif
        br      r7

qor_stack_static_copy_u32:              ; r2 destination, r3 source, r4 words; link r10
        brz     r4, copy_done
copy_loop:
        ld32    r1, [r3]
        st32    [r2], r1
        addi    r3, r3, 4
        addi    r2, r2, 4
        addi    r4, r4, -1
        brnz    r4, copy_loop
copy_done:
        br      r10

qor_stack_static_repeat_call:           ; call the routine at r3 r2 times (0 counts as 1); link r9
        brnz    r2, repeat_loop
        addi    r2, r15, 1
repeat_loop:
        setzi   r10, repeat_back
        mov     r0, r3
        br      r0
repeat_back:
        addi    r2, r2, -1
        brnz    r2, repeat_loop
        br      r9

qor_stack_static_complete:              ; entered by a jump; never returns
#ifdef QOR_STACK_TRACE_MILESTONES
        setzi   r1, 0x20000             ; milestone "completing"
        st32    [r14 + 4], r1
#endif
#ifdef QOR_STACK_TRAP_AFTER_RECEIVE
        stop    2                       ; trap: stopped in state 2, completion word untouched
#endif
        addi    r1, r15, 1
        st32    [r14], r1               ; completion word <- 1
        stop    3                       ; completion trap
