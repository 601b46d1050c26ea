; A test kernel image for the example loader: its first dword is its own
; length in bytes; every later byte at offset i is i mod 251. 251 is prime
; and shares no factor with 16 or 64512, so a chunk that starts one paragraph
; or one chunk off, or bytes moved by a sector, never match by chance.
;
; nasm -f bin -DKERNEL_BYTES=n kernel.asm -o kernel.bin

%ifndef KERNEL_BYTES
%define KERNEL_BYTES 1000
%endif
%if KERNEL_BYTES < 4
%error "KERNEL_BYTES must leave room for the length"
%endif

        dd KERNEL_BYTES

; Offsets 4 to 250, then whole cycles of 0 to 250, then what is left.
%assign head 251 - 4
%if KERNEL_BYTES - 4 < head
%assign head KERNEL_BYTES - 4
%endif
%assign cycles (KERNEL_BYTES - 4 - head) / 251
%assign tail (KERNEL_BYTES - 4 - head) % 251

%assign i 4
%rep head
        db i
%assign i i + 1
%endrep
%rep cycles
%assign i 0
%rep 251
        db i
%assign i i + 1
%endrep
%endrep
%assign i 0
%rep tail
        db i
%assign i i + 1
%endrep
