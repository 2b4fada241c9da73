// Confirmation in a modal dialog before destructive actions.
import { useConfirm } from 'primevue/useconfirm';
import { t } from './i18n';

export function useAsk() {
  const confirm = useConfirm();
  return (message: string, header: string, action = t('delete')): Promise<boolean> =>
    new Promise((resolve) => {
      confirm.require({
        message,
        header,
        icon: 'pi pi-exclamation-triangle',
        rejectProps: { label: t('cancel'), severity: 'secondary', outlined: true },
        acceptProps: { label: action, severity: 'danger' },
        accept: () => resolve(true),
        reject: () => resolve(false),
        onHide: () => resolve(false),
      });
    });
}
