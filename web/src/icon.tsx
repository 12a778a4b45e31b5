// A symbol from the shared sprite (public/icons.svg).
export function Icon({ name, class: cls = "icon" }: { name: string; class?: string }) {
  return (
    <svg class={cls} aria-hidden="true">
      <use href={`/icons.svg#${name}`} />
    </svg>
  );
}
