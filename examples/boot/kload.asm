; KLOAD.COM: a test loader for disk images made by bootpack.
;
; The boot sector enters it at LOADER_ENTRY_SIG, through the far pointer that
; bootpack patched in. It reads CHUNK_TBL, which bootpack filled with the
; kernel's chunks, and checks that every chunk's far pointer addresses the
; kernel bytes it should: the test kernel's first dword is its length and
; every later byte at kernel offset i is i mod 251; the fill behind the data
; up to the end of its last sector is 0. It also checks that its own segment
; is the one that follows a kernel of the table's size, and that the table's
; unused pairs kept the bytes they were built with.
;
; It reports on the debug port 0xE9 and ends the machine through the
; isa-debug-exit port 0xF4: qemu stops with status 1 after "kload: PASS" and 3
; after a "kload: FAIL" line.

bits 16
cpu 386
org 0x100

DEBUG_PORT      equ 0xE9
EXIT_PORT       equ 0xF4
EXIT_PASS       equ 0
EXIT_FAIL       equ 1
CHUNK_BYTES     equ 64512
CHUNK_SECTORS   equ CHUNK_BYTES / 512
MAX_CHUNKS      equ 10
LOADER_SEG_BASE equ 2000                ; segment of a loader behind an empty kernel
UNTOUCHED       equ 0xEEEE              ; what bootpack must leave in unused pairs
PATTERN         equ 251

com_start:
        ; A COM program starts here, but this one must be entered at its
        ; marker: getting here means the entry offset was not patched right.
        mov ax, cs
        mov ds, ax
        mov si, msg_com_start
        jmp fail

        db "Quoll test loader", 0

entry_sig:
        times 8 nop                     ; LOADER_ENTRY_SIG: the entry
entry:
        call .where
.where:
        pop bx
        sub bx, .where - entry_sig      ; bx: the offset we were entered at
        mov ax, cs
        mov ds, ax
        cld

        cmp bx, entry_sig
        je .entered
        ; Entered at another offset of the same bytes: reach the message
        ; relative to where we really are, then give up.
        lea si, [bx + msg_moved - entry_sig]
        call puts_here
        jmp fail_quiet
.entered:
        mov si, msg_entry
        call puts
        mov ax, cs
        call put_hex16
        mov al, ':'
        call putc
        mov ax, bx
        call put_hex16
        call newline

        mov si, msg_chunks
        call puts
        mov ax, [tbl_chunks]
        call put_hex16
        mov si, msg_remainder
        call puts
        mov ax, [tbl_remainder]
        call put_hex16
        call newline

        ; The kernel's size in sectors, as the table tells it.
        mov si, msg_bad_table
        mov ax, [tbl_chunks]
        cmp ax, MAX_CHUNKS
        ja fail
        mov dx, [tbl_remainder]
        cmp dx, CHUNK_BYTES
        jae fail
        test dx, 511
        jnz fail
        test ax, ax
        jnz .some
        test dx, dx                     ; no chunks, no remainder
        jnz fail
        jmp .sized
.some:
        test dx, dx
        jz .whole
        dec ax
        imul ax, ax, CHUNK_SECTORS
        shr dx, 9
        add ax, dx
        jmp .sized
.whole:
        imul ax, ax, CHUNK_SECTORS
.sized:
        mov [kernel_sectors], ax

        ; The loader lies right behind the kernel, so its segment follows
        ; from the kernel's size.
        shl ax, 5
        add ax, LOADER_SEG_BASE
        mov cx, cs
        mov si, msg_bad_segment
        cmp ax, cx
        jne fail

        cmp word [tbl_chunks], 0
        jne walk_chunks
        mov si, msg_no_kernel
        call puts
        jmp check_unused

; ebp: kernel offset i of the byte at es:di; dl: i mod 251.
walk_chunks:
        xor ebp, ebp
        xor dl, dl
        mov word [chunk], 0
.next_chunk:
        mov bx, [chunk]
        cmp bx, [tbl_chunks]
        jae .all_done
        shl bx, 2
        mov di, [tbl_pairs + bx]        ; wOffset
        mov ax, [tbl_pairs + bx + 2]    ; wSegment
        mov es, ax

        ; Every chunk is whole but the last, which holds the remainder if
        ; there is one.
        mov cx, CHUNK_BYTES
        mov ax, [chunk]
        inc ax
        cmp ax, [tbl_chunks]
        jne .length
        cmp word [tbl_remainder], 0
        je .length
        mov cx, [tbl_remainder]
.length:
        mov si, msg_chunk
        call puts
        mov ax, [chunk]
        call put_hex16
        mov al, ' '
        call putc
        mov ax, es
        call put_hex16
        mov al, ':'
        call putc
        mov ax, di
        call put_hex16
        mov al, ' '
        call putc
        mov ax, cx
        call put_hex16

        cmp word [chunk], 0
        jne .bytes
        ; The kernel's length must round up to the table's sectors.
        mov eax, [es:di]
        mov [kernel_len], eax
        mov si, msg_bad_length
        cmp eax, 4
        jb fail_line
        add eax, 511
        shr eax, 9
        movzx esi, word [kernel_sectors]
        cmp eax, esi
        mov si, msg_bad_length
        jne fail_line

.bytes:
        mov al, [es:di]
        cmp ebp, 4
        jb .good                        ; the length field
        cmp ebp, [kernel_len]
        jae .fill
        cmp al, dl
        jne .bad_byte
        jmp .good
.fill:
        test al, al
        jnz .bad_fill
.good:
        inc di
        inc ebp
        inc dl
        cmp dl, PATTERN
        jb .same
        xor dl, dl
.same:
        loop .bytes

        mov si, msg_ok
        call puts
        inc word [chunk]
        jmp .next_chunk

.bad_fill:
        xor dl, dl                      ; the fill should have been 0
.bad_byte:
        mov [found], al
        mov [wanted], dl
        mov si, msg_bad_byte
        call puts
        mov ax, es
        call put_hex16
        mov al, ':'
        call putc
        mov ax, di
        call put_hex16
        mov si, msg_is
        call puts
        mov al, [found]
        call put_hex8
        mov si, msg_want
        call puts
        mov al, [wanted]
        call put_hex8
        call newline
        jmp fail_quiet

.all_done:
        mov si, msg_kernel
        call puts
        mov eax, [kernel_len]
        ror eax, 16
        call put_hex16
        ror eax, 16
        call put_hex16
        mov si, msg_bytes_ok
        call puts

; The pairs past the last chunk must hold what they were built with.
check_unused:
        mov bx, [tbl_chunks]
.pair:
        cmp bx, MAX_CHUNKS
        jae pass
        mov si, bx
        shl si, 2
        cmp word [tbl_pairs + si], UNTOUCHED
        jne .touched
        cmp word [tbl_pairs + si + 2], UNTOUCHED
        jne .touched
        inc bx
        jmp .pair
.touched:
        mov si, msg_touched
        jmp fail

pass:
        mov si, msg_pass
        call puts
        mov al, EXIT_PASS
        out EXIT_PORT, al
        jmp halt

; A failure in the middle of a chunk's line ends that line first.
fail_line:
        call newline
fail:
        push si
        mov si, msg_fail
        call puts
        pop si
        call puts
fail_quiet:
        mov al, EXIT_FAIL
        out EXIT_PORT, al
halt:
        cli
        hlt
        jmp halt

; Output helpers; all keep every register.
puts:
puts_here:
        push ax
        push si
.next:
        lodsb
        test al, al
        jz .end
        out DEBUG_PORT, al
        jmp .next
.end:
        pop si
        pop ax
        ret

putc:
        out DEBUG_PORT, al
        ret

newline:
        push ax
        mov al, 10
        out DEBUG_PORT, al
        pop ax
        ret

put_hex16:
        push ax
        xchg al, ah
        call put_hex8
        xchg al, ah
        call put_hex8
        pop ax
        ret

put_hex8:
        push ax
        push ax
        shr al, 4
        call put_nibble
        pop ax
        call put_nibble
        pop ax
        ret

put_nibble:
        and al, 0x0F
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 'A' - '9' - 1
.out:
        out DEBUG_PORT, al
        ret

msg_com_start:  db "entered at the start of the file, not at the entry marker", 10, 0
msg_moved:      db "kload: FAIL entered at the wrong offset", 10, 0
msg_entry:      db "kload: entry ", 0
msg_chunks:     db "kload: chunks ", 0
msg_remainder:  db " remainder ", 0
msg_chunk:      db "kload: chunk ", 0
msg_ok:         db " ok", 10, 0
msg_kernel:     db "kload: kernel ", 0
msg_bytes_ok:   db " bytes ok", 10, 0
msg_no_kernel:  db "kload: no kernel", 10, 0
msg_pass:       db "kload: PASS", 10, 0
msg_fail:       db "kload: FAIL ", 0
msg_bad_table:  db "chunk table out of range", 10, 0
msg_bad_segment: db "loader segment does not follow the kernel", 10, 0
msg_bad_length: db "kernel length does not fit the chunk table", 10, 0
msg_touched:    db "an unused chunk pair was overwritten", 10, 0
msg_bad_byte:   db 10, "kload: FAIL byte at ", 0
msg_is:         db " is ", 0
msg_want:       db ", want ", 0

chunk:          dw 0
kernel_sectors: dw 0
kernel_len:     dd 0
found:          db 0
wanted:         db 0

chunk_tbl_sig:
        times 10 db 3                   ; CHUNK_TBL_SIG
chunk_tbl:                              ; CHUNK_TBL, filled by bootpack
tbl_chunks:     dw UNTOUCHED
tbl_pairs:      times MAX_CHUNKS dw UNTOUCHED, UNTOUCHED
tbl_remainder:  dw UNTOUCHED
