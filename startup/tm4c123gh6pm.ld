/* TM4C123GH6PM memory layout: 256 KiB flash at 0, 32 KiB SRAM at 0x20000000. */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

__stack_size = 2048;
__vector_table_size = 155 * 4;

ENTRY(ResetISR)

SECTIONS
{
    /* The core fetches the initial SP and the reset vector from address 0. */
    .isr_vector ORIGIN(FLASH) :
    {
        KEEP(*(.isr_vector))
    } > FLASH

    .text :
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
        . = ALIGN(4);
    } > FLASH

    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > FLASH

    /* Static constructors, run by the start-up code before main. */
    .preinit_array :
    {
        . = ALIGN(4);
        __preinit_array_start = .;
        KEEP(*(.preinit_array*))
        __preinit_array_end = .;
    } > FLASH
    .init_array :
    {
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array*))
        __init_array_end = .;
    } > FLASH

    /* SRAM from the bottom: the stack first, so an overflow runs off the start of
       SRAM into unmapped space and faults instead of corrupting data. */
    .stack (NOLOAD) :
    {
        __stack_bottom = .;
        . += __stack_size;
        __stack_top = .;
    } > SRAM

    /* The RAM copy of the vector table that run-time handler registration points
       VTOR at: VTOR needs a 1024-byte boundary for 155 entries. Zeroed at reset. */
    .vtable (NOLOAD) : ALIGN(1024)
    {
        __vtable_start = .;
        *(.vtable .vtable.*)
        *(.bss.*g_pfnRAMVectors*)
        . = ALIGN(4);
        __vtable_end = .;
    } > SRAM

    .data : ALIGN(4)
    {
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > SRAM AT > FLASH
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > SRAM

    /* main never returns: static destructors never run. */
    /DISCARD/ : { *(.fini_array*) *(.fini) }
}

ASSERT(ADDR(.isr_vector) == 0 && SIZEOF(.isr_vector) == __vector_table_size,
       "the vector table must fill the first 155 words of flash")
ASSERT(__stack_top - __stack_bottom == __stack_size && __stack_top % 8 == 0,
       "the stack must be 2048 bytes with an 8-byte aligned top")
ASSERT(__vtable_start % 1024 == 0, "the RAM vector table must be 1024-byte aligned")
ASSERT(__data_load % 4 == 0, "the flash image of .data must be word aligned")
