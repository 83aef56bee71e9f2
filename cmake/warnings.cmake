# Warnings apply to our own targets only; third-party headers come in as SYSTEM.
add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(DREL_WERROR)
  add_compile_options(-Werror)
endif()
