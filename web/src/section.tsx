import type { ComponentChildren } from "preact";
import { Icon } from "./icon";

// A card of the page: a heading with its icon, an optional aside, and the content.
export function Section(props: {
  id: string;
  title: string;
  icon: string;
  class?: string;
  aside?: ComponentChildren;
  children: ComponentChildren;
}) {
  return (
    <section id={props.id} class={`card ${props.class ?? ""}`} aria-labelledby={`${props.id}-title`}>
      <header class="card-head">
        <h2 id={`${props.id}-title`}>
          <Icon name={props.icon} />
          {props.title}
        </h2>
        {props.aside}
      </header>
      {props.children}
    </section>
  );
}
