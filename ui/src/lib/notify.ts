// Toasts for the pages: a short success note, or the generic title with the server's message.
import { useToast } from 'primevue/usetoast';
import { GENERIC_ERROR } from './signin';

export function useNotify() {
  const toast = useToast();
  return {
    success(summary: string) {
      toast.add({ severity: 'success', summary, life: 3000 });
    },
    error(err: unknown) {
      const detail = err instanceof Error ? err.message : String(err);
      toast.add({ severity: 'error', summary: GENERIC_ERROR, detail, life: 6000 });
    },
  };
}
