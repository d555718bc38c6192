import { ref } from 'vue';

import { call } from '../api.js';
import { errorText } from './format.js';

// What the option sections share when they save: one save at a time, the studio's answer
// applied and passed on, its failure shown as the page's alert.
export function useSectionSave(emit) {
  const error = ref('');
  const success = ref('');
  const saving = ref(false);

  function changed() {
    error.value = '';
    success.value = '';
  }

  // True once the studio has taken the change.
  async function save(method, payload, apply, doneText) {
    if (saving.value) return false;
    changed();
    saving.value = true;
    try {
      const answer = await call(method, payload);
      apply(answer);
      emit('saved', answer);
      emit('alert', '');
      success.value = doneText;
      return true;
    } catch (err) {
      emit('alert', errorText(err));
      return false;
    } finally {
      saving.value = false;
    }
  }

  return { error, success, saving, changed, save };
}
