/* The two kernel gates of ulib.mod. Register contract with the kernel: the
 * kernel may change EAX, ECX, EDX, the flags and the segment registers; EBX,
 * ESI, EDI and EBP come back unchanged. Both gates keep the caller's flags and
 * segment registers; gate 0x50 also keeps EAX, its result is in the record. */
        .text

/* void int50_gate(SC_PARAM* pSC) */
        .globl  _int50_gate
_int50_gate:
        pushfl
        pushl   %ds
        pushl   %es
        pushl   %fs
        pushl   %gs
        pushl   %eax
        movl    28(%esp), %eax          /* the record: past six saved words and the return address */
        int     $0x50
        popl    %eax
        popl    %gs
        popl    %fs
        popl    %es
        popl    %ds
        popfl
        ret

/* int int52_gate(int nType, ...): the argument block is the caller's own
 * pushed words, starting with the call number. The count the kernel gets is
 * read from the caller's clean-up instruction "add esp, imm8" (83 C4 ib) at
 * the return address; without it the count is unknown (-1).
 * The examination of the return address compares and shifts, so it runs
 * between a pushfl and a popfl of its own: the flags saved for the kernel
 * call below are then still the caller's. */
        .globl  _int52_gate
_int52_gate:
        pushl   %ebx
        pushfl
        movl    8(%esp), %ebx           /* return address */
        cmpw    $0xC483, (%ebx)
        jne     1f
        movzbl  2(%ebx), %eax
        shrl    $2, %eax
        jmp     2f
1:      movl    $-1, %eax
2:      popfl
        leal    8(%esp), %ebx           /* the call number word */
        pushfl
        pushl   %ds
        pushl   %es
        pushl   %fs
        pushl   %gs
        int     $0x52
        popl    %gs
        popl    %fs
        popl    %es
        popl    %ds
        popfl
        popl    %ebx
        ret
