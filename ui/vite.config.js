import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The icon font ships in five formats; every browser the console supports reads woff2, so the
// others are left out of the build (and of the program that embeds it).
function woff2IconsOnly() {
  return {
    name: 'movrit-woff2-icons-only',
    enforce: 'pre',
    transform(code, id) {
      if (!id.endsWith('primeicons/primeicons.css')) return null;
      const face = /@font-face\s*{[^}]*}/;
      return code.replace(
        face,
        '@font-face{font-family:"primeicons";font-display:block;' +
          'src:url("./fonts/primeicons.woff2") format("woff2");font-weight:normal;font-style:normal}',
      );
    },
  };
}

export default defineConfig({
  plugins: [woff2IconsOnly(), vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 800,
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
  },
});
