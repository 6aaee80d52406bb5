// The catalogue seen from Vue: a reactive language so every text re-renders
// on the switch.
import { ref } from 'vue';
import { t as plain, lang, onLang, toggleLang } from '../shared/i18n.js';

const current = ref(lang());
onLang((l) => { current.value = l; });

export function t(key, params) {
  void current.value; // a dependency of every render that shows a text
  return plain(key, params);
}

export { current as langRef, toggleLang };
