import { useState } from 'preact/hooks';
import { enc } from '../lib/api';
import { plural } from '../lib/util';
import { useApp } from '../context';
import type { Project } from '../types';
import { Card, Dialog, TableWrap } from '../ui';
import { BudgetSection, ProjectLimits } from './Budget';

// Projects group consumers; their budget and limits apply to all of them
// together, on top of each consumer's own.
export function Projects() {
  const { projects, consumers } = useApp().data;
  const [managing, setManaging] = useState<string | null>(null);
  const managed = projects.find((p) => p.id === managing);
  const members = (id: string) => consumers.filter((c) => c.project_id === id).length;
  return (
    <Card title={plural(projects.length, ' project', ' projects')}>
      {projects.length ? (
        <TableWrap>
          <table class="projects">
            <thead>
              <tr>
                <th>Project</th>
                <th>Consumers</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {projects.map((p) => (
                <tr key={p.id}>
                  <td>
                    <div class="strong">{p.name || p.id}</div>
                    <div class="muted mono small">{p.id}</div>
                  </td>
                  <td>{members(p.id)}</td>
                  <td>
                    <button class="secondary small" aria-label={'Budget and limits of ' + (p.name || p.id)} onClick={() => setManaging(p.id)}>
                      Budget &amp; limits
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </TableWrap>
      ) : (
        <div class="empty">No projects yet. Create one inline when adding a consumer.</div>
      )}
      {managed && <ManageProject project={managed} onClose={() => setManaging(null)} />}
    </Card>
  );
}

function ManageProject(props: { project: Project; onClose: () => void }) {
  const base = `/admin/v1/projects/${enc(props.project.id)}`;
  return (
    <Dialog title={'Project · ' + (props.project.name || props.project.id)} onClose={props.onClose} wide>
      <div class="tab-body">
        <h4 class="section-title">Rate and concurrency</h4>
        <ProjectLimits path={base + '/limits'} />
        <h4 class="section-title">Budget</h4>
        <BudgetSection path={base + '/budget'} />
      </div>
    </Dialog>
  );
}
