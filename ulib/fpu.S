/* The x87 helpers of the math library. Each does its arithmetic with x87
 * instructions alone; the only other instructions fetch the pointer
 * arguments, build a control word or hand an integer back in EDX:EAX.
 * cdecl: arguments on the stack, a double result on top of the x87 stack.
 * Helpers that change the rounding control save the whole control word
 * first and load it back before they return, so a rounding mode set by the
 * program survives every call. */

        .text

/* double fpu_sin(double x) */
        .globl _fpu_sin
_fpu_sin:
        fldl    4(%esp)
        fsin
        ret

/* double fpu_cos(double x) */
        .globl _fpu_cos
_fpu_cos:
        fldl    4(%esp)
        fcos
        ret

/* double fpu_sqrt(double x) */
        .globl _fpu_sqrt
_fpu_sqrt:
        fldl    4(%esp)
        fsqrt
        ret

/* double fpu_tan(double x)
 * FPTAN pushes a 1.0 above the tangent, which is dropped. For an operand of
 * magnitude 2^63 or more FPTAN would leave the operand alone and push
 * nothing, which would leave the stack one short. So the tangent is taken of
 * 0 instead, and the result is x + (x - x): the operand itself when it is
 * finite, as FSIN and FCOS give it back, and the indefinite NaN for an
 * infinity, as all three give for one. The choice is made with FUCOMIP and
 * FCMOV, without a branch; a NaN operand is unordered and comes back. */
        .globl _fpu_tan
_fpu_tan:
        fldl    4(%esp)             /* x */
        fld     %st(0)
        fsub    %st(1), %st         /* x - x, x */
        fadd    %st(1), %st         /* o, x: the result out of range */
        fld     %st(1)
        fabs                        /* |x|, o, x */
        flds    fpu_two63           /* 2^63, |x|, o, x */
        fucomip %st(1), %st         /* CF or ZF: 2^63 <= |x|, or unordered */
        fstp    %st(0)              /* o, x */
        fldz                        /* 0, o, x */
        fcmovnbe %st(2), %st        /* in range: x, o, x */
        fptan                       /* 1.0, tan, o, x */
        fstp    %st(0)              /* tan, o, x */
        fcmovbe %st(1), %st         /* out of range: o, o, x */
        fstp    %st(2)              /* o, result */
        fstp    %st(0)              /* result */
        ret

/* void fpu_ylog2x(double* pX, double* pY): *pY = *pY * log2(*pX) */
        .globl _fpu_ylog2x
_fpu_ylog2x:
        movl    8(%esp), %ecx
        movl    4(%esp), %eax
        fldl    (%ecx)              /* multiplier */
        fldl    (%eax)              /* argument, multiplier */
        fyl2x
        fstpl   (%ecx)
        ret

/* int64 fpu_ftol(void): converts and pops the value on top of the x87
 * stack, truncating toward zero. A NaN, an infinity or a value outside the
 * 64-bit range gives the integer indefinite (only the sign bit set). */
        .globl _fpu_ftol
_fpu_ftol:
        subl    $12, %esp
        fnstcw  8(%esp)             /* the caller's control word */
        movzwl  8(%esp), %eax
        orl     $0x0C00, %eax       /* rounding control 11: toward zero */
        movw    %ax, 10(%esp)
        fldcw   10(%esp)
        fistpll (%esp)
        fldcw   8(%esp)
        movl    (%esp), %eax
        movl    4(%esp), %edx
        addl    $12, %esp
        ret

/* double fpu_floor(double x), double fpu_ceil(double x): FRNDINT under
 * rounding control 01 (down) or 10 (up). */
        .macro  fpu_round_with rc
        subl    $4, %esp
        fnstcw  (%esp)              /* the caller's control word */
        movzwl  (%esp), %eax
        andl    $0xF3FF, %eax
        orl     $\rc, %eax
        movw    %ax, 2(%esp)
        fldl    8(%esp)
        fldcw   2(%esp)
        frndint
        fldcw   (%esp)
        addl    $4, %esp
        ret
        .endm

        .globl _fpu_floor
_fpu_floor:
        fpu_round_with 0x0400

        .globl _fpu_ceil
_fpu_ceil:
        fpu_round_with 0x0800

/* void fpu_pow_split(double* pX, double* pY, double* pR, double* pI, double* pT)
 *   *pR = y * log2 x; *pI = *pR rounded under the current rounding control
 *   (from the unrounded product); *pT = 2^(*pR - *pI) - 1 from the values as
 *   stored, so that |*pR - *pI| <= 1 holds for F2XM1. */
        .globl _fpu_pow_split
_fpu_pow_split:
        movl    8(%esp), %eax
        fldl    (%eax)              /* y */
        movl    4(%esp), %eax
        fldl    (%eax)              /* x, y */
        fyl2x                       /* y * log2 x */
        movl    12(%esp), %eax
        fstl    (%eax)              /* r, still loaded */
        frndint
        movl    16(%esp), %ecx
        fstpl   (%ecx)              /* i; the stack is empty again */
        fldl    (%eax)              /* r as stored */
        fsubl   (%ecx)              /* r - i as stored */
        f2xm1
        movl    20(%esp), %eax
        fstpl   (%eax)
        ret

        .section .rdata,"dr"
        .p2align 2
fpu_two63:
        .long   0x5F000000          /* 2^63 as a single */
