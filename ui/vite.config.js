import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// A gzip copy beside each larger text file of the build; the service sends it to browsers that
// take gzip. (Fonts and images are compressed already.)
function gzipCopies() {
  return {
    name: 'movrit-gzip-copies',
    apply: 'build',
    closeBundle() {
      const walk = (dir) =>
        fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(path.join(dir, e.name)) : [path.join(dir, e.name)]));
      for (const file of walk(path.resolve('dist'))) {
        if (!/\.(js|css|html|svg|json)$/.test(file)) continue;
        const data = fs.readFileSync(file);
        if (data.length < 1024) continue;
        fs.writeFileSync(`${file}.gz`, zlib.gzipSync(data, { level: 9 }));
      }
    },
  };
}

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
  plugins: [woff2IconsOnly(), vue(), gzipCopies()],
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
