// The component library's theme with the console's brand colour.
import Aura from '@primeuix/themes/aura';
import { definePreset } from '@primeuix/themes';

export const MovritPreset = definePreset(Aura, {
  semantic: {
    primary: {
      50: '#fff4ed',
      100: '#ffe6d4',
      200: '#ffc9a8',
      300: '#ffa270',
      400: '#fd7036',
      500: '#f45b06',
      600: '#c84a05',
      700: '#a33c07',
      800: '#82310e',
      900: '#692a0f',
      950: '#391205',
    },
    colorScheme: {
      light: { primary: { color: '{primary.700}', hoverColor: '{primary.800}', activeColor: '{primary.900}' } },
      dark: { primary: { color: '{primary.400}', hoverColor: '{primary.300}', activeColor: '{primary.200}' } },
    },
  },
});
