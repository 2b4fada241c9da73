// Screen classes: compact (up to 1024 px: navigation in a drawer, lists as cards) and mobile
// (up to 640 px).
import { ref } from 'vue';

function watchQuery(query: string) {
  const mq = window.matchMedia(query);
  const r = ref(mq.matches);
  mq.addEventListener('change', (e) => (r.value = e.matches));
  return r;
}

export const compact = watchQuery('(max-width: 1024px)');
export const mobile = watchQuery('(max-width: 640px)');
