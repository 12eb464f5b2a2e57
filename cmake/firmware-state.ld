/* Gathers the firmware's writable statics (Src, the driver library and the USB
   library) into two ranges of their own, so the virtual board can save them at
   power-on and put them back for the next board in the same process. Added to
   the default linker script of every host program that runs the firmware. */
SECTIONS
{
  .qlrt_firmware_data : ALIGN(64)
  {
    __qlrt_firmware_data_start = .;
    *qlrt_firmware.dir/*(.data .data.* .data.rel .data.rel.*)
    *qlrt_driverlib.dir/*(.data .data.* .data.rel .data.rel.*)
    *qlrt_usblib.dir/*(.data .data.* .data.rel .data.rel.*)
    . = ALIGN(8);
    __qlrt_firmware_data_end = .;
  }
}
INSERT BEFORE .data;
SECTIONS
{
  .qlrt_firmware_bss (NOLOAD) : ALIGN(64)
  {
    __qlrt_firmware_bss_start = .;
    *qlrt_firmware.dir/*(.bss .bss.*)
    *qlrt_driverlib.dir/*(.bss .bss.*)
    *qlrt_usblib.dir/*(.bss .bss.*)
    . = ALIGN(8);
    __qlrt_firmware_bss_end = .;
  }
}
INSERT BEFORE .bss;
