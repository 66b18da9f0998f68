// What runs while a vault is open, for attachments: the recorder's events
// (the tray's stop request included), the OCR backlog's progress, and the
// names of the vault's attachments for the screens that show an id.
import { useEffect } from "preact/hooks";
import { RecordingBar } from "../../recording/RecordingBar";
import { recorderFor } from "../../recording/recorder";
import { useApp } from "../context";
import { backlogText, followOcrBacklog, ocrBacklog, refreshAttachmentNames } from "../../state/attachments";
import "../../styles/attachments.css";

export function AttachmentsRuntime() {
  const app = useApp();
  const recorder = recorderFor(app.client);
  const vault = app.activeId.value;
  useEffect(() => {
    if (vault === null) return;
    const stopRecorder = recorder.start();
    void refreshAttachmentNames(app.client);
    const stops = [followOcrBacklog(app.client)];
    return () => {
      stops.forEach((s) => s());
      stopRecorder();
      // A lock ends any recording in the back end.
      if (!app.unlocked.value) {
        recorder.reset();
        ocrBacklog.value = null;
      }
    };
  }, [vault]);
  const backlog = ocrBacklog.value;
  return (
    <div class="attachments-runtime">
      <RecordingBar recorder={recorder} />
      {backlog && backlog.remaining > 0 && (
        <div class="ocr-backlog" role="status" aria-label="Reading attachments">
          <progress
            aria-label="Text of attachments read"
            max={backlog.remaining + backlog.done}
            value={backlog.done}
          />
          <span>{backlogText(backlog)}</span>
        </div>
      )}
    </div>
  );
}
