; The tile bootloader, installed at 0x4C000 on every tile by the hardware
; autoloader. Every tile image begins at 0x4C010, so it only jumps there.
        .text
        j       0x4C010         ; 0x30F13004  first instruction: jump to the image base
        stop    2               ; 0x3F000002  never reached
        nop                     ; 0x3E000000
        .word   0x314C4251      ; "QBL1": identifies the file; never executed
