// Compact screens (up to 1024 px): navigation in a drawer, lists as cards. (Mobile widths, up to
// 640 px, only change the styles.)
import { ref } from 'vue';

function watchQuery(query: string) {
  const mq = window.matchMedia(query);
  const r = ref(mq.matches);
  mq.addEventListener('change', (e) => (r.value = e.matches));
  return r;
}

export const compact = watchQuery('(max-width: 1024px)');
