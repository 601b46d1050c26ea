/* The two kernel gates of ulib.mod. Register contract with the kernel: the
 * kernel may change EAX, ECX, EDX, the flags and the segment registers; EBX,
 * ESI, EDI and EBP come back unchanged. Both gates keep the caller's flags and
 * segment registers; gate 0x50 also keeps EAX, its result is in the record.
 * The kernel finds the caller of gate 0x50 by the frame laid down here, so
 * its offsets come from the header both sides share. */
#include <quoll/kernel_abi.h>

/* After a kernel call: the four saved data segment registers (GS lowest,
 * above one spare word at ESP) and the saved flags come off the stack, and
 * the gate returns. A segment register load reads its descriptor, a slow
 * thing for the emulated processor, while the kernel almost never changes
 * one: so the saved selectors are compared with the ones held. A POPF ends
 * a block of the emulated processor's translated code and goes back to its
 * main loop (it may change the trap flag), while the kernel almost never
 * changes a flag beyond the six arithmetic ones: so the flags now held are
 * compared with the saved ones too. The six come back from the saved word
 * without POPF: OF from an add that overflows just when it was set, the
 * other five (SF ZF AF PF CF) by SAHF; EAX comes back from \eax(%esp).
 * Each branch also ends a block, so the choice is made without one: the
 * spare word is given the address of the gate's SEGMENTS_RELOAD (label 8),
 * and the RET is made with ESP moved up to the caller's return address at
 * \ret(%esp), or, if a selector or a flag other than those six differs,
 * not moved, so that it goes to SEGMENTS_RELOAD, which loads the four
 * selectors again, pops the flags and ends as the gate does. Nothing the
 * kernel pushes on the user stack overwrites the spare word: it is never
 * below ESP. ECX and EDX, which the kernel may change anyway, are the
 * scratch. */
.macro SEGMENTS_BACK ret, eax
        xorl    %ecx, %ecx
        movw    %gs, %cx
        xorw    4(%esp), %cx
        movw    %fs, %dx
        xorw    8(%esp), %dx
        orw     %dx, %cx
        movw    %es, %dx
        xorw    12(%esp), %dx
        orw     %dx, %cx
        movw    %ds, %dx
        xorw    16(%esp), %dx
        orw     %dx, %cx
        pushfl
        popl    %edx
        xorl    20(%esp), %edx
        andl    $~0x8D5, %edx           /* all but CF PF AF ZF SF OF */
        orl     %edx, %ecx              /* ZF: nothing to load again */
        movl    $\ret, %edx
        movl    $0, %ecx
        cmovz   %edx, %ecx              /* how far ESP moves before the RET */
        movl    20(%esp), %edx          /* the saved flags */
        movb    %dl, %ah
        shrl    $11, %edx
        andb    $1, %dl                 /* OF */
        addb    $0x7F, %dl
        sahf
        movl    \eax(%esp), %eax
        movl    $8f, (%esp)
        leal    (%esp,%ecx), %esp
        ret
.endm
/* The rare way back: entered by SEGMENTS_BACK's RET with the saved
 * selectors on top; the gate's own end follows it. */
.macro SEGMENTS_RELOAD
8:      popl    %gs
        popl    %fs
        popl    %es
        popl    %ds
        popfl
.endm

/* Gate 0x50's GATE50_SAVED_WORDS pushes, lowest last: EFLAGS, DS, ES, FS,
 * GS, EAX. The kernel reads the frame by these offsets. */
.macro GATE50_SAVE
        pushfl
        pushl   %ds
        pushl   %es
        pushl   %fs
        pushl   %gs
        pushl   %eax
.endm

        .text

/* void int50_gate(SC_PARAM* pSC). */
        .globl  _int50_gate
_int50_gate:
        GATE50_SAVE
        movl    GATE50_RECORD_OFFSET(%esp), %eax  /* the record: past six saved words and the return address */
        int     $0x50
        SEGMENTS_BACK 24, 0             /* the saved EAX is the spare word */
        SEGMENTS_RELOAD
        ret

/* int system_call(int nType, uint32_t dwParam): gate 0x50 with a cleared
 * record of its own on the stack, int50_gate's frame laid down inline: the
 * word above the six saved ones, where a call of int50_gate leaves its
 * return address, names the instruction after the INT here, which is what
 * the kernel reports as the caller. One call and one return fewer than
 * through int50_gate: each return is a look-up of the next block for the
 * emulated processor. Like any C function it may change the arithmetic
 * flags; everything int50_gate keeps it keeps. */
        .globl  _system_call
_system_call:
        subl    $16, %esp               /* the record: nType, dwParam, nResult, 0 */
        movl    20(%esp), %eax
        movl    %eax, (%esp)
        movl    24(%esp), %eax
        movl    %eax, 4(%esp)
        xorl    %eax, %eax
        movl    %eax, 8(%esp)
        movl    %eax, 12(%esp)
        movl    %esp, %eax
        pushl   %eax                    /* where int50_gate's argument lies */
        pushl   $1f                     /* ... and its return address */
        GATE50_SAVE
        int     $0x50
1:      SEGMENTS_BACK 48, 40            /* nResult, past the six saved words and the two */
        SEGMENTS_RELOAD
        movl    16(%esp), %eax          /* nResult, past the two words */
        leal    24(%esp), %esp
        ret

/* int int52_gate(int nType, ...): the argument block is the caller's own
 * pushed words, starting with the call number. The count the kernel gets is
 * read from the caller's clean-up instruction "add esp, imm8" (83 C4 ib) at
 * the return address; without it the count is unknown (-1). The choice is
 * made with CMOVs, not a jump: each jump ends a block of the emulated
 * processor's translated code. The imm8 is read only when the two bytes
 * before it match (they may be the last of a mapping); otherwise a byte of
 * this gate's own stack is read instead, for nothing.
 * The examination of the return address compares and shifts, so the
 * caller's flags are saved for the kernel call before it. */
        .globl  _int52_gate
_int52_gate:
        pushl   %ebx
        pushfl
        movl    8(%esp), %ebx           /* return address */
        movl    $-1, %eax
        leal    2(%ebx), %ecx
        cmpw    $0xC483, (%ebx)
        cmovne  %esp, %ecx
        movzbl  (%ecx), %edx
        cmove   %edx, %eax
        sarl    $2, %eax                /* imm8 / 4, or -1 kept */
        leal    12(%esp), %ebx          /* the call number word, past the flags, EBX and the return address */
        pushl   %ds
        pushl   %es
        pushl   %fs
        pushl   %gs
        pushl   %eax                    /* the spare word */
        int     $0x52
        movl    %eax, (%esp)            /* the kernel's result */
        movl    24(%esp), %ebx          /* the caller's, past the spare and five saved words */
        SEGMENTS_BACK 28, 0
        SEGMENTS_RELOAD
        popl    %ebx
        ret

/* The scheduler entry. The kernel diverts a thread here at any instruction
 * boundary of user code, having pushed the thread's resume address on its
 * user stack, so every general register and every flag is kept. The data
 * segment registers are left holding the flat user data selector; their
 * earlier values are not restored.
 * The direction flag is cleared for the C helper, which like all compiled
 * code expects it clear; the saved flags bring the thread's own back. */
        .globl  _r3_call_scheduler
_r3_call_scheduler:
        pushfl
        pushal
        movw    $0x40, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        cld
        call    _c_sctype_call_scheduler
        popal
        popfl
        ret

/* The thread-start entry. The kernel starts a new thread here with its stack
 * holding, from the top: a word to discard, the thread function, the
 * function's parameter. The function's result is not passed on: the thread
 * ends through the kernel (call 10 for the calling thread). */
        .globl  _r3_thread_start
_r3_thread_start:
        movw    %ss, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        addl    $4, %esp                /* the discarded word */
        popl    %eax                    /* the thread function; its parameter is now on top */
        call    *%eax
        call    _c_sctype_exit_user_thread
