// Toasts for the pages: a short success note, or the generic title with the server's message.
import { useToast } from 'primevue/usetoast';
import { GENERIC_ERROR } from './signin';

// The text of a failure, for an inline error block.
export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export function useNotify() {
  const toast = useToast();
  return {
    success(summary: string) {
      toast.add({ severity: 'success', summary, life: 3000 });
    },
    error(err: unknown) {
      toast.add({ severity: 'error', summary: GENERIC_ERROR, detail: errorText(err), life: 6000 });
    },
  };
}
