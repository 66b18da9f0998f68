// What is done with attachments: the text read from images, smaller images,
// voice notes written down, and the attachment folders.
import type { Prefs } from "../../../api/settings";
import { SetSetting, Toggle } from "../controls";
import { Section } from "./parts";

export function AttachmentsSection({ p }: { p: Prefs }) {
  return (
    <Section id="attachments" title="Attachments">
      <Toggle id="ocr" label="Read the text in images and scans" value={p.attachment_ocr_enabled} command="set_attachment_ocr_enabled" />
      <Toggle id="compression" label="Make large images smaller" value={p.attachment_compression_enabled} command="set_attachment_compression_enabled" />
      <Toggle id="transcription" label="Write down what voice notes say" value={p.transcription_enabled} command="set_transcription_enabled" />
      <SetSetting id="attachment-folders" label="Attachment folders" values={p.deliberate_attachment_folders} command="set_attachment_folders" />
    </Section>
  );
}
