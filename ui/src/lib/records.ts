// What every list page does with its records: load them, save one from its dialog, delete one
// after asking, each with its toast.
import { onMounted, ref, type Ref } from 'vue';
import { api } from './api';
import { useAsk } from './confirm';
import { errorText, useNotify } from './notify';

export function useRecords<T>(listPath: string) {
  const notify = useNotify();
  const ask = useAsk();
  const records = ref([]) as Ref<T[]>;
  const loading = ref(false);

  async function load() {
    loading.value = true;
    try {
      records.value = (await api<T[] | null>('GET', listPath)) ?? [];
    } catch (err) {
      notify.error(err);
    } finally {
      loading.value = false;
    }
  }

  // PUT to the record's path when editing, else POST to the list; then the toast and a reload.
  // The failure's text for the dialog, or null when saved.
  async function save(editPath: string | null, body: unknown, done: string): Promise<string | null> {
    try {
      if (editPath) await api('PUT', editPath, body);
      else await api('POST', listPath, body);
      notify.success(done);
      await load();
      return null;
    } catch (err) {
      return errorText(err);
    }
  }

  async function remove(recordPath: string, question: string, header: string, done: string) {
    if (!(await ask(question, header))) return;
    try {
      await api('DELETE', recordPath);
      notify.success(done);
      await load();
    } catch (err) {
      notify.error(err);
    }
  }

  onMounted(load);
  return { records, loading, load, save, remove, notify };
}
