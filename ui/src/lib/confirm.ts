// Confirmation in a modal dialog before destructive actions.
import { useConfirm } from 'primevue/useconfirm';

export function useAsk() {
  const confirm = useConfirm();
  return (message: string, header: string, action = 'Delete'): Promise<boolean> =>
    new Promise((resolve) => {
      confirm.require({
        message,
        header,
        icon: 'pi pi-exclamation-triangle',
        rejectProps: { label: 'Cancel', severity: 'secondary', outlined: true },
        acceptProps: { label: action, severity: 'danger' },
        accept: () => resolve(true),
        reject: () => resolve(false),
        onHide: () => resolve(false),
      });
    });
}
