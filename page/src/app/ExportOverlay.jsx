// Progress of an export, with Cancel. The overlay keeps the editor from
// changing under the export; the window itself stays responsive.

import { useEffect, useRef } from 'preact/hooks';
import { formatNumber, locale, t } from '../i18n/index.js';

export function ExportOverlay({ state, onCancel }) {
  const cancel = useRef(null);
  useEffect(() => { cancel.current?.focus(); }, []);
  const title = state.kind === 'image' ? t('Saving Image…') : t('Saving Video…');
  const fraction = typeof state.progress === 'number' ? Math.max(0, Math.min(1, state.progress)) : null;
  return (
    <div class="overlay">
      <div class="dialog export-dialog" role="dialog" aria-modal="true" aria-labelledby="export-title"
        onKeyDown={(e) => { if (e.key === 'Escape' && !state.saving) { e.preventDefault(); onCancel(); } }}>
        <h2 id="export-title">{state.saving ? title : state.kind === 'image' ? t('Drawing the image…') : t('Making the video…')}</h2>
        <div class={fraction === null ? 'progress indeterminate' : 'progress'} role="progressbar" aria-labelledby="export-title" aria-valuemin="0" aria-valuemax="100"
          aria-valuenow={fraction === null ? undefined : Math.round(fraction * 100)}>
          <div class="progress-fill" style={fraction === null ? undefined : { width: `${fraction * 100}%` }} />
        </div>
        <p class="dialog-note">{fraction === null ? '' : formatNumber(Math.round(fraction * 100) / 100, locale(), { style: 'percent' })}</p>
        <div class="dialog-actions">
          <button type="button" ref={cancel} onClick={onCancel} disabled={state.saving}>{t('Cancel')}</button>
        </div>
      </div>
    </div>
  );
}
