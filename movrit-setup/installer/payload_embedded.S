/* The embedded file set of movrit-setup: the service program (gzip-compressed) and the
   licence agreement, placed read-only in the executable. */
  .section .rodata
  .balign 16
  .global movrit_setup_program_gz
movrit_setup_program_gz:
  .incbin MOVRIT_SETUP_PROGRAM_GZ
  .global movrit_setup_program_gz_end
movrit_setup_program_gz_end:
  .balign 16
  .global movrit_setup_eula
movrit_setup_eula:
  .incbin MOVRIT_SETUP_EULA
  .global movrit_setup_eula_end
movrit_setup_eula_end:
  .section .note.GNU-stack,"",@progbits
