# Memory use of the firmware image, from its section headers.
#   cmake -DOBJDUMP=<objdump> -DIMAGE=<elf> -DREPORT=<txt> -P size_report.cmake
# Flash holds every loaded section with contents (.data as its initial image);
# RAM holds every section placed in SRAM, the stack and the RAM vector table included.
set(FLASH_BYTES 262144)
set(SRAM_BYTES 32768)
math(EXPR SRAM_BASE "0x20000000")
math(EXPR SRAM_END "${SRAM_BASE} + ${SRAM_BYTES}")

execute_process(COMMAND ${OBJDUMP} -h ${IMAGE} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -h failed on ${IMAGE}")
endif()

# "  3 .init_array   00000004  000003e0  000003e0  000013e0  2**2\n   CONTENTS, ALLOC, LOAD, DATA"
set(row "[0-9]+ +([^ \n]+) +([0-9a-f]+) +([0-9a-f]+) +[0-9a-f]+ +[0-9a-f]+ +2\\*\\*[0-9]+\n[ \t]+([A-Z_, ]+)")
string(REGEX MATCHALL "${row}" rows "${headers}")

set(flash 0)
set(ram 0)
set(data 0)
set(stack 0)
set(vtable 0)
foreach(r IN LISTS rows)
  string(REGEX MATCH "${row}" _ "${r}")
  set(name ${CMAKE_MATCH_1})
  math(EXPR size "0x${CMAKE_MATCH_2}")
  math(EXPR addr "0x${CMAKE_MATCH_3}")
  set(flags "${CMAKE_MATCH_4}")
  if(NOT flags MATCHES "ALLOC")
    continue()
  endif()
  if(flags MATCHES "LOAD")
    math(EXPR flash "${flash} + ${size}")
  endif()
  if(addr GREATER_EQUAL SRAM_BASE AND addr LESS SRAM_END)
    math(EXPR ram "${ram} + ${size}")
    if(flags MATCHES "LOAD")
      math(EXPR data "${data} + ${size}")
    endif()
  endif()
  if(name STREQUAL ".stack")
    set(stack ${size})
  elseif(name STREQUAL ".vtable")
    set(vtable ${size})
  endif()
endforeach()
if(flash EQUAL 0)
  message(FATAL_ERROR "no loaded sections found in ${IMAGE}")
endif()
math(EXPR code "${flash} - ${data}")
math(EXPR bss "${ram} - ${data} - ${stack} - ${vtable}")

# Percentage with one decimal, rounded.
function(percent used total out)
  math(EXPR tenths "(${used} * 1000 + ${total} / 2) / ${total}")
  math(EXPR whole "${tenths} / 10")
  math(EXPR frac "${tenths} % 10")
  set(${out} "${whole}.${frac}%" PARENT_SCOPE)
endfunction()
percent(${flash} ${FLASH_BYTES} flash_pct)
percent(${ram} ${SRAM_BYTES} ram_pct)

get_filename_component(name ${IMAGE} NAME)
set(report
"${name} memory use
  flash: ${flash} of ${FLASH_BYTES} bytes (${flash_pct})  code+rodata ${code}, data ${data}
  RAM:   ${ram} of ${SRAM_BYTES} bytes (${ram_pct})  data ${data}, bss ${bss}, RAM vector table ${vtable}, stack ${stack}
")
message("${report}")
file(WRITE ${REPORT} "${report}")
