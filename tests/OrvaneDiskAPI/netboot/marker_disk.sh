#!/bin/bash
# A 64 MiB raw disk that shows it was booted: "bios" puts a 512-byte MBR at
# LBA 0 that prints ENVP-MBR-OK on COM2, reads LBA 2047 through INT 13h
# AH=42h and prints the text it holds (ENVP-LBA2047-OK); "uefi" puts one
# EFI system partition at LBA 2048 whose \EFI\BOOT\BOOTX64.EFI prints
# ENVP-EFI-OK and reads LBA 2047 through the whole disk's BlockIo.
# "bios-wait" is a firmware-stage writer, as a boot loader saving its
# environment: its MBR writes LBA 2046 (which held ORIGINAL), prints
# ENVP-WRITTEN, waits 40 s on the BIOS tick count, reads LBA 2046 back and
# prints ENVP-READBACK: and the text read.
#   marker_disk.sh bios|bios-wait|uefi OUT.img
set -eu
FW=$1 OUT=$2
W=$(mktemp -d /tmp/orvane-marker.XXXXXX)
trap 'rm -rf "$W"' EXIT
if [ "$FW" = bios-wait ]; then
  cat >"$W/mbr.S" <<'EOF'
.code16
.globl _start
_start:
    cli
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov $0x7c00, %sp
    sti
    cld
    mov %dl, drive
    mov $msg1, %si
    call puts
    mov $written, %si
    mov $0x8200, %di
    mov $32, %cx
    rep movsb
    mov $0x4300, %ax
    mov drive, %dl
    mov $dapw, %si
    int $0x13
    jc fail
    mov $msgw, %si
    call puts
    mov 0x46c, %bx
wait:
    sti
    hlt
    mov 0x46c, %ax
    sub %bx, %ax
    cmp $728, %ax          # 40 s of 18.2 ticks
    jb wait
    mov $0x42, %ah
    mov drive, %dl
    mov $dapr, %si
    int $0x13
    jc fail
    mov $msgr, %si
    call puts
    mov $0x8400, %si
    call puts
    jmp done
fail:
    mov $msgf, %si
    call puts
done:
    cli
    hlt
    jmp done
puts:
    lodsb
    test %al, %al
    jz 3f
    mov %al, %bl
    mov $0x2fd, %dx
    mov $0xffff, %cx
1:  in %dx, %al
    test $0x20, %al
    jnz 2f
    loop 1b
2:  mov $0x2f8, %dx
    mov %bl, %al
    out %al, %dx
    jmp puts
3:  ret
dapw:
    .byte 0x10, 0
    .word 1
    .word 0x8200, 0
    .quad 2046
dapr:
    .byte 0x10, 0
    .word 1
    .word 0x8400, 0
    .quad 2046
drive: .byte 0
msg1: .asciz "ENVP-MBR-OK\r\n"
msgw: .asciz "ENVP-WRITTEN\r\n"
msgr: .asciz "ENVP-READBACK:"
msgf: .asciz "ENVP-INT13-FAIL\r\n"
written: .asciz "WRITTEN-BEFORE-THE-WAIT\r\n"
. = _start + 510
.byte 0x55, 0xaa
EOF
  as --32 -o "$W/mbr.o" "$W/mbr.S"
  ld -m elf_i386 -Ttext 0x7c00 --oformat binary -o "$W/mbr.bin" "$W/mbr.o"
  [ "$(stat -c %s "$W/mbr.bin")" = 512 ]
  rm -f "$OUT"; truncate -s 64M "$OUT"
  dd if="$W/mbr.bin" of="$OUT" conv=notrunc status=none
  printf 'ORIGINAL\r\n\0' | dd of="$OUT" bs=512 seek=2046 conv=notrunc status=none
elif [ "$FW" = bios ]; then
  cat >"$W/mbr.S" <<'EOF'
.code16
.globl _start
_start:
    cli
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov $0x7c00, %sp
    sti
    mov %dl, drive
    mov $msg1, %si
    call puts
    mov $0x42, %ah
    mov drive, %dl
    mov $dap, %si
    int $0x13
    jc fail
    mov $0x8000, %si
    call puts
    jmp done
fail:
    mov $msgf, %si
    call puts
done:
    cli
    hlt
    jmp done
puts:
    lodsb
    test %al, %al
    jz 3f
    mov %al, %bl
    mov $0x2fd, %dx
    mov $0xffff, %cx
1:  in %dx, %al
    test $0x20, %al
    jnz 2f
    loop 1b
2:  mov $0x2f8, %dx
    mov %bl, %al
    out %al, %dx
    mov $0x0e, %ah
    mov $0x0007, %bx
    int $0x10
    jmp puts
3:  ret
dap:
    .byte 0x10, 0
    .word 1
    .word 0x8000, 0
    .quad 2047
drive: .byte 0
msg1: .asciz "ENVP-MBR-OK\r\n"
msgf: .asciz "ENVP-INT13-FAIL\r\n"
. = _start + 510
.byte 0x55, 0xaa
EOF
  as --32 -o "$W/mbr.o" "$W/mbr.S"
  ld -m elf_i386 -Ttext 0x7c00 --oformat binary -o "$W/mbr.bin" "$W/mbr.o"
  [ "$(stat -c %s "$W/mbr.bin")" = 512 ]
  rm -f "$OUT"; truncate -s 64M "$OUT"
  dd if="$W/mbr.bin" of="$OUT" conv=notrunc status=none
else
  cat >"$W/marker.c" <<'EOF'
#include <efi.h>
#include <efilib.h>
static void com2(const char *s) {
    for (; *s; s++) {
        for (int i = 0; i < 100000; i++) {
            unsigned char l; __asm__ volatile("inb %1,%0" : "=a"(l) : "Nd"((unsigned short)0x2fd));
            if (l & 0x20) break;
        }
        __asm__ volatile("outb %0,%1" : : "a"(*s), "Nd"((unsigned short)0x2f8));
    }
}
EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
    InitializeLib(image, st);
    Print(L"ENVP-EFI-OK\r\n");
    com2("ENVP-EFI-OK\r\n");
    EFI_LOADED_IMAGE *li = NULL; EFI_BLOCK_IO *bio = NULL; EFI_HANDLE *hs; UINTN n;
    /* the whole-disk BlockIo whose device path prefixes that of our partition */
    if (uefi_call_wrapper(BS->HandleProtocol, 3, image, &LoadedImageProtocol, (void **)&li) == EFI_SUCCESS &&
        uefi_call_wrapper(BS->LocateHandleBuffer, 5, ByProtocol, &BlockIoProtocol, NULL, &n, &hs) == EFI_SUCCESS) {
        CHAR16 *p = DevicePathToStr(DevicePathFromHandle(li->DeviceHandle));
        for (UINTN i = 0; i < n; i++) {
            EFI_BLOCK_IO *b;
            if (uefi_call_wrapper(BS->HandleProtocol, 3, hs[i], &BlockIoProtocol, (void **)&b) != EFI_SUCCESS) continue;
            if (b->Media->LogicalPartition || b->Media->LastBlock < 2047) continue;
            CHAR16 *a = DevicePathToStr(DevicePathFromHandle(hs[i]));
            if (a && p && StrnCmp(a, p, StrLen(a)) == 0) bio = b;
        }
    }
    static char buf[4096] __attribute__((aligned(64)));
    if (bio && bio->Media->BlockSize <= sizeof buf &&
        uefi_call_wrapper(bio->ReadBlocks, 5, bio, bio->Media->MediaId, (EFI_LBA)2047, bio->Media->BlockSize, buf) == EFI_SUCCESS) {
        buf[64] = 0; com2(buf);
    } else com2("ENVP-EFI-BLOCKIO-FAIL\r\n");
    for (;;) __asm__ volatile("hlt");
    return EFI_SUCCESS;
}
EOF
  gcc -I/usr/include/efi -I/usr/include/efi/x86_64 -fpic -ffreestanding -fno-stack-protector -fno-stack-check \
      -fshort-wchar -mno-red-zone -maccumulate-outgoing-args -DGNU_EFI_USE_MS_ABI -O2 -c "$W/marker.c" -o "$W/marker.o"
  ld -shared -Bsymbolic -L/usr/lib -T/usr/lib/elf_x86_64_efi.lds /usr/lib/crt0-efi-x86_64.o "$W/marker.o" \
      -o "$W/marker.so" -lgnuefi -lefi
  objcopy -j .text -j .sdata -j .data -j .rodata -j .dynamic -j .dynsym -j .rel -j .rela -j '.rel.*' -j '.rela.*' \
      -j .reloc --target efi-app-x86_64 --subsystem=10 "$W/marker.so" "$W/BOOTX64.EFI"
  truncate -s 62M "$W/esp.img"
  mkfs.vfat -F 16 -n MARKERESP "$W/esp.img" >/dev/null
  mmd -i "$W/esp.img" ::/EFI ::/EFI/BOOT
  mcopy -i "$W/esp.img" "$W/BOOTX64.EFI" ::/EFI/BOOT/BOOTX64.EFI
  rm -f "$OUT"; truncate -s 64M "$OUT"
  python3 - "$OUT" <<'EOF'
import struct, sys
with open(sys.argv[1], 'r+b') as d:
    mbr = bytearray(512)   # one partition, type 0xEF (EFI system), LBA 2048, 62 MiB
    mbr[446:462] = struct.pack('<B3sB3sII', 0, b'\xfe\xff\xff', 0xEF, b'\xfe\xff\xff', 2048, 62 * 2048)
    mbr[510:512] = b'\x55\xaa'
    d.write(mbr)
EOF
  dd if="$W/esp.img" of="$OUT" bs=512 seek=2048 conv=notrunc status=none
fi
printf 'ENVP-LBA2047-OK\r\n\0' | dd of="$OUT" bs=512 seek=2047 conv=notrunc status=none
