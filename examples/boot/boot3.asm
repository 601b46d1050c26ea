; BOOT3.BIN: a boot sector for disk images made by bootpack.
;
; It reads every sector of the boot disk behind itself to linear 0x7E00, which
; puts the kernel right behind it and the loader right behind the kernel, and
; enters the loader through the far pointer that bootpack writes at offsets
; 90 (offset word) and 92 (segment word).
;
; Progress and failures go to the debug port 0xE9 (qemu: -debugcon). A failure
; also ends the machine through the isa-debug-exit port 0xF4, so that qemu
; stops with status 5 instead of idling.

bits 16
cpu 386
org 0x7C00

DEBUG_PORT  equ 0xE9
EXIT_PORT   equ 0xF4
EXIT_BOOT   equ 2                       ; qemu exit status (2 << 1) | 1 = 5
LOAD_SEG    equ 0x07E0                  ; linear 0x7E00, right behind us
; Everything must fit below the BIOS data at 0x9F000 (the EBDA may begin there).
MAX_SECTORS equ (0x9F000 - 0x7E00) / 512
BATCH       equ 64                      ; 32 KB a BIOS call: never crosses 64 KB of one segment
PARAMS      equ 0x0500                  ; scratch for the drive parameters, below us

start:
        jmp short main
        nop
        ; Room for a FAT32 parameter block; bootpack never touches it.
        times 90 - ($ - $$) db 0
loader_ofs:     dw 0                    ; 90: patched by bootpack
loader_seg:     dw 0                    ; 92: patched by bootpack

main:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        jmp 0:flat                      ; some BIOSes enter at 07C0:0000
flat:
        cld
        mov [drive], dl

        mov si, msg_unpatched
        mov ax, [loader_ofs]
        or ax, [loader_seg]
        jz fail

        ; The image's length is the disk's: ask the BIOS for it (EDD).
        mov si, msg_noext
        mov ah, 0x41
        mov bx, 0x55AA
        mov dl, [drive]
        int 0x13
        jc fail
        cmp bx, 0xAA55
        jne fail

        mov word [PARAMS], 26
        mov ah, 0x48
        mov dl, [drive]
        push si
        mov si, PARAMS
        int 0x13
        pop si
        jc fail
        mov si, msg_big
        cmp dword [PARAMS + 20], 0
        jne fail
        mov eax, [PARAMS + 16]          ; total sectors, the boot sector included
        dec eax
        cmp eax, MAX_SECTORS
        ja fail
        mov [remaining], ax

        mov si, msg_boot
        call puts
        mov ax, [remaining]
        call put_hex16
        mov si, msg_sectors
        call puts

next_batch:
        mov cx, [remaining]
        jcxz loaded
        cmp cx, BATCH
        jbe .count
        mov cx, BATCH
.count:
        mov [dap_count], cx
        mov ah, 0x42
        mov dl, [drive]
        mov si, dap
        int 0x13
        mov si, msg_read
        jc fail
        mov cx, [dap_count]
        sub [remaining], cx
        add [dap_lba], cx
        adc word [dap_lba + 2], 0
        shl cx, 5                       ; 32 paragraphs a sector
        add [dap_seg], cx
        jmp next_batch

loaded:
        mov dl, [drive]
        jmp far [loader_ofs]

fail:
        call puts
        mov al, EXIT_BOOT
        out EXIT_PORT, al
.halt:
        cli
        hlt
        jmp .halt

; Writes the NUL-terminated string at ds:si.
puts:
        lodsb
        test al, al
        jz .end
        out DEBUG_PORT, al
        jmp puts
.end:
        ret

; Writes ax as four hex digits.
put_hex16:
        mov cx, 4
.digit:
        rol ax, 4
        push ax
        and al, 0x0F
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 'A' - '9' - 1
.out:
        out DEBUG_PORT, al
        pop ax
        loop .digit
        ret

msg_boot:       db "boot3: ", 0
msg_sectors:    db " sectors", 10, 0
msg_unpatched:  db "boot3: no loader address", 10, 0
msg_noext:      db "boot3: no LBA disk access", 10, 0
msg_big:        db "boot3: image too large", 10, 0
msg_read:       db "boot3: disk read error", 10, 0

drive:          db 0
remaining:      dw 0
dap:            db 16, 0                ; disk address packet for int 13h, ah 42h
dap_count:      dw 0
                dw 0                    ; offset
dap_seg:        dw LOAD_SEG
dap_lba:        dq 1

        times 510 - ($ - $$) db 0
        dw 0xAA55
