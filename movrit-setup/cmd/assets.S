/* The windows' embedded files: the icon and the fonts. */
  .section .rodata
  .balign 16
  .global movrit_setup_icon_png
movrit_setup_icon_png:
  .incbin MOVRIT_SETUP_ICON
  .global movrit_setup_icon_png_end
movrit_setup_icon_png_end:
  .balign 16
  .global movrit_setup_font_regular
movrit_setup_font_regular:
  .incbin MOVRIT_SETUP_FONT_REGULAR
  .global movrit_setup_font_regular_end
movrit_setup_font_regular_end:
  .balign 16
  .global movrit_setup_font_bold
movrit_setup_font_bold:
  .incbin MOVRIT_SETUP_FONT_BOLD
  .global movrit_setup_font_bold_end
movrit_setup_font_bold_end:
  .section .note.GNU-stack,"",@progbits
