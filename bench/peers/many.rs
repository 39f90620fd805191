// The many-children job with Rust's std::process: a thread per child, each
// capturing its output with Command::output(). Prints the seconds it took.
use std::process::Command;
use std::thread;
use std::time::Instant;

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let writer = args[1].clone();
    let n: usize = args[2].parse().unwrap();
    let size = args[3].clone();
    let want: usize = size.parse().unwrap();
    let start = Instant::now();
    let children: Vec<_> = (0..n)
        .map(|_| {
            let (writer, size) = (writer.clone(), size.clone());
            thread::spawn(move || match Command::new(writer).arg(size).arg("0").output() {
                Ok(out) => out.stdout.len(),
                Err(_) => 0,
            })
        })
        .collect();
    for child in children {
        if child.join().unwrap_or(0) != want {
            eprintln!("short");
            std::process::exit(1);
        }
    }
    println!("{:.6}", start.elapsed().as_secs_f64());
}
